"""The command's exports read by an outside point cloud library (Open3D): the 16-bit depth PNG with
intrinsics.json back-projects to the same points as the exported PLY and PCD, organised clouds keep
every pixel, and the scene's back wall comes out flat.

Run by the interpreter that imports open3d, with VERIVIRI_CLI and VERIVIRI_SAMPLEGEN naming the
programs."""

import json
import os
import subprocess

import numpy as np
import open3d as o3d
import pytest

FRAMES = 3
WIDTH, HEIGHT = 320, 240
# The sample scene's back wall is the plane z = 3.2 m; the top 90 rows see only the wall.
WALL_Z = 3.2
WALL_ROWS = 90


def run(*args):
    r = subprocess.run([os.environ["VERIVIRI_CLI"], *args], capture_output=True, text=True)
    assert r.returncode == 0, f"veriviri {' '.join(args)}\n{r.stdout}\n{r.stderr}"
    return r


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    path = tmp_path_factory.mktemp("rec") / "sample.oni"
    subprocess.run([os.environ["VERIVIRI_SAMPLEGEN"], str(path), "--frames", str(FRAMES)],
                   check=True, stdout=subprocess.DEVNULL)
    return path


@pytest.fixture(scope="module")
def export(sample, tmp_path_factory):
    """Depth PNGs, unorganised PLY and PCD with every valid point (a window up to 59.9 m)."""
    out = tmp_path_factory.mktemp("flat")
    run("export", str(sample), "--out", str(out), "--depth16", "--ply", "--pcd",
        "--range", "0:59.9")
    return out


def read_cloud(path):
    cloud = o3d.io.read_point_cloud(str(path), remove_nan_points=False,
                                    remove_infinite_points=False)
    return np.asarray(cloud.points)


def intrinsics(out):
    """The camera of intrinsics.json, read by Open3D's own reader and built from the flat keys;
    the two must agree."""
    from_file = o3d.io.read_pinhole_camera_intrinsic(str(out / "intrinsics.json"))
    flat = json.loads((out / "intrinsics.json").read_text())
    built = o3d.camera.PinholeCameraIntrinsic(flat["width"], flat["height"], flat["fx"],
                                              flat["fy"], flat["cx"], flat["cy"])
    assert (from_file.width, from_file.height) == (WIDTH, HEIGHT)
    np.testing.assert_array_equal(from_file.intrinsic_matrix, built.intrinsic_matrix)
    assert flat["depth_scale"] == 1000
    assert flat["lens_source"] == "recording"
    return from_file


def cloud_from_depth(out, frame, camera, valid_only=True):
    depth = o3d.io.read_image(str(out / f"frame_{frame:06d}_depth16.png"))
    assert np.asarray(depth).dtype == np.uint16
    cloud = o3d.geometry.PointCloud.create_from_depth_image(
        depth, camera, depth_scale=1000.0, depth_trunc=1e6,
        project_valid_depth_only=valid_only)
    return np.asarray(depth), np.asarray(cloud.points)


def test_depth_with_intrinsics_gives_the_exported_cloud(export):
    camera = intrinsics(export)
    for frame in range(FRAMES):
        depth, theirs = cloud_from_depth(export, frame, camera)
        ply = read_cloud(export / f"frame_{frame:06d}.ply")
        pcd = read_cloud(export / f"frame_{frame:06d}.pcd")
        # Both the depth image and the clouds leave out the same (invalid) pixels, in the same
        # row-major order, so the clouds compare point by point.
        assert len(theirs) == np.count_nonzero(depth) == len(ply) == len(pcd)
        assert len(theirs) > WIDTH * HEIGHT * 0.9
        np.testing.assert_array_equal(ply, pcd)
        assert np.abs(theirs - ply).max() < 1e-3, f"frame {frame}"
        # An unorganised cloud claims no image size: the PCD is one row of points.
        header = (export / f"frame_{frame:06d}.pcd").read_bytes().split(b"DATA binary")[0]
        assert f"WIDTH {len(pcd)}\nHEIGHT 1\n".encode() in header
        assert b"obj_info width" not in (export / f"frame_{frame:06d}.ply").read_bytes()[:1024]


def test_back_wall_is_flat(export):
    camera = intrinsics(export)
    depth, _ = cloud_from_depth(export, 0, camera)
    wall = o3d.geometry.Image(np.ascontiguousarray(
        np.where(np.arange(HEIGHT)[:, None] < WALL_ROWS, depth, 0).astype(np.uint16)))
    points = np.asarray(o3d.geometry.PointCloud.create_from_depth_image(
        wall, camera, depth_scale=1000.0, depth_trunc=1e6).points)
    assert len(points) > WIDTH * WALL_ROWS * 0.99
    # Least-squares plane through the wall points: its normal is the smallest singular vector.
    centre = points.mean(axis=0)
    _, _, vt = np.linalg.svd(points - centre, full_matrices=False)
    normal = vt[2]
    rms = np.sqrt(np.mean(((points - centre) @ normal) ** 2))
    assert rms < 0.008, f"plane fit RMS {rms * 1000:.1f} mm"
    # Facing the camera at the scene's distance: not a bowl or a tilted plane.
    assert abs(normal[2]) > 0.9995
    assert abs(centre[2] - WALL_Z) < 0.01


def test_organized_clouds_keep_every_pixel(sample, tmp_path):
    # A window that ends before the back wall: the wall's pixels are not points of the clouds,
    # while the depth image keeps every valid pixel whatever the window.
    run("export", str(sample), "--out", str(tmp_path), "-n", "1", "--depth16", "--ply", "--pcd",
        "--organized", "--range", "0:3")
    camera = intrinsics(tmp_path)
    depth, grid = cloud_from_depth(tmp_path, 0, camera, valid_only=False)
    assert grid.shape == (WIDTH * HEIGHT, 3)
    assert np.count_nonzero(depth[:WALL_ROWS]) == WIDTH * WALL_ROWS
    # The window is on the radial distance; pixels within a few millimetres of its edge may
    # fall either way after the depth's rounding to millimetres.
    distance = np.linalg.norm(np.nan_to_num(grid), axis=1)
    clear = np.abs(distance - 3.0) > 0.005
    expected = (distance > 0) & (distance <= 3.0)
    assert 0 < np.count_nonzero(expected) < WIDTH * HEIGHT
    for name in ("frame_000000.ply", "frame_000000.pcd"):
        ours = read_cloud(tmp_path / name)
        assert ours.shape == (WIDTH * HEIGHT, 3), name
        kept = ~np.isnan(ours).any(axis=1)
        np.testing.assert_array_equal(kept[clear], expected[clear], err_msg=name)
        assert np.abs(ours[kept] - grid[kept]).max() < 1e-3, name
    header = (tmp_path / "frame_000000.pcd").read_bytes().split(b"DATA binary")[0]
    assert (f"WIDTH {WIDTH}\nHEIGHT {HEIGHT}\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS {WIDTH * HEIGHT}\n"
            .encode() in header)
    assert f"obj_info width {WIDTH} height {HEIGHT}\n".encode() in \
        (tmp_path / "frame_000000.ply").read_bytes()[:1024]
